// Entry point of the integration-test driver.
#include "pkg/test/main/driver.h"

int main(int argc, char** argv) { return pkg::test::driver::Main(argc, argv); }
