// A small library that answers one number, built several times under different names.
extern "C" __attribute__((visibility("default"))) int EngSysValue() { return ENGSYS_VALUE; }
