// Our declarations of the device-sync software's RAPI entry points, which the program
// loads from RAPI.DLL at run time. Library and entry names travel as UTF-16.
#pragma once

#include "net/RapiStream.h"

// Filled in by CeRapiInitEx: an event signalled when initialisation has ended, and the
// result of that initialisation.
struct RAPIINIT {
    DWORD cbSize;
    HANDLE heRapiInit;
    HRESULT hrRapiInit;
};

typedef HRESULT(STDAPICALLTYPE* PFN_CeRapiInitEx)(RAPIINIT* init);
typedef HRESULT(STDAPICALLTYPE* PFN_CeRapiUninit)();
typedef HRESULT(STDAPICALLTYPE* PFN_CeRapiInvoke)(const WCHAR* dllPath,
                                                  const WCHAR* functionName, DWORD cbInput,
                                                  BYTE* input, DWORD* cbOutput,
                                                  BYTE** output, IRAPIStream** stream,
                                                  DWORD reserved);
typedef HRESULT(STDAPICALLTYPE* PFN_CeRapiGetError)();
