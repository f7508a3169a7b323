// A shared library that is no plug-in: neither entry point.
extern "C" __attribute__((visibility("default"))) int notAPlugIn()
{
    return 0;
}
