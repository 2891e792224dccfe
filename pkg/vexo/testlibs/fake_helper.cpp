// The library a fake driver variant needs beside it (found through its $ORIGIN).
extern "C" const char* vexo_fake_helper_variant() { return "helped"; }
