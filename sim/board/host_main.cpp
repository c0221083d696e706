// The firmware process: the board comes up, then the device's own main runs.
extern "C" int firmware_main(void);

int main() {
    return firmware_main();
}
