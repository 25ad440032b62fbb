// The library that the dependent test library imports (as vtdep.dll); with the marker's
// DllMain it says where it was loaded from.
extern "C" __declspec(dllexport) int VtDependencyMark(void) { return 7; }
