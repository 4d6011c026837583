// Entry point of the integration-test driver.
#include "pkg/test/main/driver.h"

int main(int argc, char** argv) { return ostrel::test::driver::Main(argc, argv); }
