#include "tests/support/grpc_init.h"

#include <grpc/grpc.h>

namespace ostrel::test_support {

void KeepGrpcInitialized() { [[maybe_unused]] static const bool initialized = (grpc_init(), true); }

}  // namespace ostrel::test_support
