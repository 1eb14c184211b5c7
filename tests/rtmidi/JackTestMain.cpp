// The entry of the suites that need a JACK server: one answers before the first test, started
// here with the dummy driver when none runs (and stopped again at the end).
#include "tests/rtmidi/JackClients.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new velora::testing::TJackEnvironment);
  return RUN_ALL_TESTS();
}
