// A library for the loading tests: one symbol present, one absent.
extern "C" __attribute__((visibility("default"))) int kernel_target_answer() {
  return 42;
}
