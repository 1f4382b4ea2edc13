#include <cstdio>

// The root fan helper daemon. Its service is added when the fan control core lands.
int main(int, char**) {
    std::fputs("KelvoryFanHelper: the helper service is not built yet.\n", stderr);
    return 1;
}
