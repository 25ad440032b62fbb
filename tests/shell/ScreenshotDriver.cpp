// Drives Vantrel-Bridge through each window worth a screenshot, for scripts/screenshots.
// Runs on the same Wine desktop as the program (started through explorer /desktop) and
// hands over to the script at each stop (see ShotDriver.h).
//   shell_shots <program folder>
#include "ShotDriver.h"

#include "HelpViewer.h"
#include "res/resource.h"

namespace {

HWND HelpViewer() { return FindWindowA(nullptr, "Vantrel-Bridge Help"); }

}  // namespace

int main(int argc, char** argv)
{
    using vttest::WaitFor;
    vtshots::ShotDriver driver("shell_shots");
    if (!driver.Start(argc, argv))
        return driver.Fail();

    if (!WaitFor([&] { return driver.Splash() != nullptr; }, 15000))
        return driver.Fail("no splash");
    if (!driver.Shot("splash"))
        return driver.Fail();
    if (HWND splash = driver.Splash())
        PostMessageA(splash, WM_LBUTTONDOWN, MK_LBUTTON, 0);
    if (!WaitFor([&] { return driver.MainWindow() != nullptr && driver.Splash() == nullptr; }, 15000))
        return driver.Fail("no main window, or the splash stayed");

    if (!driver.ShootDialog(ID_BRIDGE_CONFIGURE, "Configure", "configure", IDCANCEL) ||
        !driver.ShootDialog(ID_APP_ABOUT, "About Vantrel-Bridge", "about", IDOK) ||
        !driver.ShootTrayMenu("tray-menu") || !driver.ShootQuestion("question") ||
        !driver.ShootVisitBar("visit-bar"))
        return driver.Fail();

    // Help opens the guide's table of contents in the HTML Help viewer.
    PostMessageA(driver.MainWindow(), WM_COMMAND, ID_HELP, 0);
    if (!WaitFor([] { return HelpViewer() != nullptr; }, 30000))
        return driver.Fail("no help viewer");
    // Let the contents pane fill in and the viewer paint before the picture is taken.
    WaitFor([] { return vttest::HelpContentsEntries(HelpViewer()) >= 5; }, 15000);
    Sleep(2000);
    if (!driver.Shot("help"))
        return driver.Fail();
    PostMessageA(HelpViewer(), WM_CLOSE, 0, 0);
    WaitFor([] { return HelpViewer() == nullptr; }, 10000);

    return driver.Exit();
}
