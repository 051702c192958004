// nosymbol_module.cpp - a shared object for the tests that exports no tl_module record
extern "C" {
__attribute__((visibility("default"))) int tl_module_missing = 1;
}
