// The core-operation test machine, shared with the operations tests.
#include "tests/daemon/operations/support/OperationsFixture.cpp"
