// The firmware process: the board powers on and its boot ROM runs the firmware's reset entry.
#include <board/host.h>

extern "C" const uintptr_t vuxo_hal_vector_table[];

int main() {
    return board_boot(vuxo_hal_vector_table);
}
