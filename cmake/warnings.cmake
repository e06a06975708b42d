# Warnings are errors in our own code; library headers come from system include directories, so
# their warnings stay out of the way.
add_library(vendari_warnings INTERFACE)
target_compile_options(vendari_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wcast-align -Wconversion -Wimplicit-fallthrough -Wformat=2
  # GCC 12 reports overlapping copies inside std::string concatenation that cannot happen
  # (GCC bug 105651).
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>
  # Designated initializers leave out the fields whose defaults fit.
  -Wno-missing-field-initializers
  # ARM notes about an ABI change in GCC 7.1 concern only code built with older compilers.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-psabi>)
