// The process entry: everything happens in ostrany::main.
#include "app/shell/program.h"

int main() {
    return ostrany::main();
}
