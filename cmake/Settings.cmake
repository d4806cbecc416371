# Compile settings that our own targets link PRIVATE; third-party code
# (GoogleTest) is built without them.
add_library(quessel_settings INTERFACE)
target_compile_features(quessel_settings INTERFACE cxx_std_17)
target_compile_options(quessel_settings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wold-style-cast -Wnon-virtual-dtor -Werror)
target_compile_definitions(quessel_settings INTERFACE
  $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
if(WIN32)
  target_compile_definitions(quessel_settings INTERFACE
    _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
endif()

option(QUESSEL_SANITIZE "Build with address and undefined-behaviour sanitizers" OFF)
if(QUESSEL_SANITIZE)
  target_compile_options(quessel_settings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(quessel_settings INTERFACE -fsanitize=address,undefined)
endif()
