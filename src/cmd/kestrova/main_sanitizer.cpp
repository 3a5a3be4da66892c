// Sanitizer builds only: the runtime options the tests give the program through their
// environment, built into the program itself, so that a development build started by hand or
// by the demo runs as it does under the tests. The page engine's libraries trip reports there
// that are not ours (see the suppression files); without these the program would abort a few
// seconds after its first page loads. Options in the environment still come after these and win.
extern "C" {

const char* __ubsan_default_options() { return "suppressions=" KESTROVA_UBSAN_SUPPRESSIONS; }

const char* __lsan_default_options() { return "suppressions=" KESTROVA_LSAN_SUPPRESSIONS; }

}  // extern "C"
