// A RAPI.DLL that lacks CeRapiInitEx, so that the loader's handling of a damaged
// library can be seen. Its other entries fail.
#include <windows.h>

extern "C" {
HRESULT WINAPI CeRapiUninit() { return E_FAIL; }
HRESULT WINAPI CeRapiInvoke(const WCHAR*, const WCHAR*, DWORD, BYTE*, DWORD*, BYTE**, void**,
                            DWORD)
{
    return E_FAIL;
}
HRESULT WINAPI CeRapiGetError() { return 0; }
}
