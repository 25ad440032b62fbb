// Shows the Connected state with the program's CTrayIcon, keeps the icon handle that
// would go to the shell instead of calling it, and prints what that icon is:
//     smicon <SM_CXSMICON> icon <width>x<height> alpha <pixels with partial alpha>
// Started by the display tests after they have set the screen's scale in the registry,
// which a process reads once as it starts.
#include "res/resource.h"
#include "shell/TrayIcon.h"

#include <windows.h>

#include <stdio.h>
#include <vector>

namespace {

class CCapturingTray : public CTrayIcon {
public:
    CCapturingTray() : CTrayIcon(IDR_TRAY) {}
    HICON m_hHanded = nullptr;

protected:
    BOOL NotifyShell(DWORD) override
    {
        m_hHanded = m_iconData.hIcon;
        return TRUE;
    }
};

// Pixels of the icon's colour image whose alpha is neither 0 nor 255: only the smooth
// 32-bit images have them; the pixel art of old has none.
int PartialAlphaPixels(HBITMAP hColor, int width, int height)
{
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    std::vector<DWORD> pixels(size_t(width) * height);
    HDC hdc = GetDC(nullptr);
    const int rows = GetDIBits(hdc, hColor, 0, height, pixels.data(), &info, DIB_RGB_COLORS);
    ReleaseDC(nullptr, hdc);
    if (rows != height)
        return -1;
    int partial = 0;
    for (DWORD p : pixels) {
        const DWORD alpha = p >> 24;
        if (alpha != 0 && alpha != 255)
            ++partial;
    }
    return partial;
}

}  // namespace

int main()
{
    CCapturingTray tray;
    tray.ShowState(IDR_STATE_CONNECTED);
    if (!tray.m_hHanded) {
        printf("no icon was handed to the shell\n");
        return 1;
    }
    ICONINFO info = {};
    if (!GetIconInfo(tray.m_hHanded, &info)) {
        printf("GetIconInfo failed (%lu)\n", GetLastError());
        return 1;
    }
    BITMAP mask = {};
    GetObjectA(info.hbmMask, sizeof mask, &mask);
    const int width = mask.bmWidth;
    const int height = info.hbmColor ? mask.bmHeight : mask.bmHeight / 2;
    const int partial = info.hbmColor ? PartialAlphaPixels(info.hbmColor, width, height) : 0;
    printf("smicon %d icon %dx%d alpha %d\n", GetSystemMetrics(SM_CXSMICON), width, height, partial);
    if (info.hbmColor)
        DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    return 0;
}
