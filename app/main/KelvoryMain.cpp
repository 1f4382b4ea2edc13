#include <cstdio>

// The menu-bar application's entry. The shell, the control client and the utilities
// are added here as they are built; until then this copy says so and exits.
int main(int, char**) {
    std::fputs("Kelvory: the application shell is not built yet.\n", stderr);
    return 1;
}
