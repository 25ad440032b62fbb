// Drives the French build of Vantrel-Bridge through its French windows for
// scripts/screenshots --fr (not a test): the splash once it draws from the library, the
// Configure dialog, the About box, the tray menu, the question before a viewer takes
// control, the bar while a viewer is in control and the French help, saved as fr-*.png. Same hand-over as the English driver
// (see ShotDriver.h). Dialogs are found by class, not caption: only one is open at a
// time, and their captions are French here.
//   language_shots <program folder, with FrenchCanada.dll>
#include "HelpViewer.h"
#include "ShotDriver.h"
#include "res/resource.h"

#include <windows.h>

int main(int argc, char** argv)
{
    using vttest::WaitFor;
    vtshots::ShotDriver driver("language_shots");
    if (!driver.Start(argc, argv))
        return driver.Fail();

    // The splash draws its texts whenever it paints: once the library is in, in French.
    if (!WaitFor([&] { return driver.MainWindow() != nullptr && driver.Splash() != nullptr; }, 15000))
        return driver.Fail("no main window or no splash");
    Sleep(300);
    RedrawWindow(driver.Splash(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    if (!driver.Shot("fr-splash"))
        return driver.Fail();
    // Then it goes: it would cover the dialogs.
    PostMessageA(driver.Splash(), WM_LBUTTONDOWN, MK_LBUTTON, 0);
    if (!WaitFor([&] { return driver.Splash() == nullptr; }, 15000))
        return driver.Fail("the splash stayed");
    if (driver.Dialog())
        return driver.Fail("a message box instead of the program (FrenchCanada.dll missing?)");

    if (!driver.ShootDialog(ID_BRIDGE_CONFIGURE, nullptr, "fr-configure", IDCANCEL) ||
        !driver.ShootDialog(ID_APP_ABOUT, nullptr, "fr-about", IDOK) ||
        !driver.ShootTrayMenu("fr-tray-menu") || !driver.ShootQuestion("fr-question") ||
        !driver.ShootVisitBar("fr-visit-bar"))
        return driver.Fail();

    // Help opens the French guide (the build's VTBridge.chm) at its table of contents.
    const auto helpViewer = [] { return FindWindowA(nullptr, "Aide de Vantrel-Bridge"); };
    PostMessageA(driver.MainWindow(), WM_COMMAND, ID_HELP, 0);
    if (!WaitFor([&] { return helpViewer() != nullptr; }, 30000))
        return driver.Fail("no French help viewer");
    // Let the contents pane fill in and the viewer paint before the picture is taken.
    WaitFor([&] { return vttest::HelpContentsEntries(helpViewer()) >= 5; }, 15000);
    Sleep(2000);
    if (!driver.Shot("fr-help"))
        return driver.Fail();
    PostMessageA(helpViewer(), WM_CLOSE, 0, 0);
    WaitFor([&] { return helpViewer() == nullptr; }, 10000);

    return driver.Exit();
}
