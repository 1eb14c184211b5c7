# The application-level fuzzers: the settings file read at start-up on the window itself over
# the virtual MIDI service, and the translator's rules.
if(TARGET velora_app_main)
  velora_fuzzer(fuzz_settings SOURCES fuzz_settings.cpp
                LIBS velora_app_main Velora::virtual_midi)
endif()
# The translator's rules alone, against a model of them.
if(TARGET velora_translator)
  velora_fuzzer(fuzz_translator SOURCES fuzz_translator.cpp LIBS velora_translator)
endif()
