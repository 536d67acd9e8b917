// A C++14 translation unit that includes the C++ header: compiling it must stop at the header's
// one message that C++17 is needed (tests/CMakeLists.txt runs the compiler and reads its output).
#include "kelto.hpp"

int main() {
    return 0;
}
