# Compiler checks for a libFuzzer build (VESKAR_FUZZ), included by the root CMakeLists.txt
# before any target exists, since what it adds applies to the whole build.
include(CheckCXXSourceCompiles)

set(CMAKE_REQUIRED_FLAGS -fsanitize=fuzzer)
check_cxx_source_compiles([[
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
]] VESKAR_HAVE_LIBFUZZER)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT VESKAR_HAVE_LIBFUZZER)
  message(FATAL_ERROR
    "VESKAR_FUZZ needs a compiler that links -fsanitize=fuzzer; ${CMAKE_CXX_COMPILER} does "
    "not. Use clang (the fuzz preset: clang-16 with libclang-rt-16-dev installed).")
endif()

# libstdc++ 12 offers <expected> only when the compiler claims C++20 concepts in full;
# clang 16 implements what that header needs but still reports an older level. Claim it
# for such a pairing only, so that a compiler that has it, or another library, is untouched.
set(VESKAR_EXPECTED_PROBE [[
#include <expected>
int main() { std::expected<int, int> e = 1; return *e - 1; }
]])
set(CMAKE_REQUIRED_FLAGS -std=c++23)
check_cxx_source_compiles("${VESKAR_EXPECTED_PROBE}" VESKAR_HAVE_EXPECTED)
if(NOT VESKAR_HAVE_EXPECTED AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(VESKAR_CONCEPTS_CLAIM -U__cpp_concepts -D__cpp_concepts=202002L
                            -Wno-builtin-macro-redefined)
  list(JOIN VESKAR_CONCEPTS_CLAIM " " claim)
  set(CMAKE_REQUIRED_FLAGS "-std=c++23 ${claim}")
  check_cxx_source_compiles("${VESKAR_EXPECTED_PROBE}" VESKAR_HAVE_EXPECTED_WITH_CLAIM)
  if(NOT VESKAR_HAVE_EXPECTED_WITH_CLAIM)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} with this standard library has no <expected>")
  endif()
  add_compile_options(${VESKAR_CONCEPTS_CLAIM})
endif()
unset(CMAKE_REQUIRED_FLAGS)
