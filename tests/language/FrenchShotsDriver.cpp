// Drives the French build of Vantrel-Bridge through its French windows for
// scripts/screenshots --fr (not a test): the splash once it draws from the library, the
// Configure dialog, the About box and the tray menu, saved as fr-*.png. Same hand-over
// as the English driver (see ShotDriver.h). Dialogs are found by class, not caption:
// only one is open at a time, and their captions are French here.
//   language_shots <program folder, with FrenchCanada.dll>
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
        !driver.ShootTrayMenu("fr-tray-menu"))
        return driver.Fail();

    return driver.Exit();
}
