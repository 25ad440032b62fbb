// A library that imports another (vtdep.dll), planted under the name of a library the
// program loads: where its dependency comes from is what the test looks at.
extern "C" __declspec(dllimport) int VtDependencyMark(void);
extern "C" __declspec(dllexport) int VtDependentMark(void) { return VtDependencyMark(); }
