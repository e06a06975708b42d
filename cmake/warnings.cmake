# Warnings are errors in our own code; library headers come from system include directories, so
# their warnings stay out of the way.
add_library(vendari_warnings INTERFACE)
target_compile_options(vendari_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wcast-align -Wconversion -Wimplicit-fallthrough -Wformat=2
  # GCC 12 reports overlapping copies inside std::string concatenation that cannot happen
  # (GCC bug 105651).
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>
  # Asio gives coroutine frames its own operator new and delete, which recycle blocks and
  # otherwise use aligned_alloc and free; once both are inlined, GCC 12 pairs aligned_alloc with
  # the class's operator delete and reports a mismatch that is not there.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
  # Designated initializers leave out the fields whose defaults fit.
  -Wno-missing-field-initializers
  # ARM notes about an ABI change in GCC 7.1 concern only code built with older compilers.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-psabi>)
