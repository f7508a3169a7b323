// Qt's offscreen platform and fontconfig keep a few objects until the process
// ends; LeakSanitizer builds would report them as ours. Only those two
// libraries are excused.
extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libqoffscreen.so\n"
           "leak:libfontconfig.so\n";
}
