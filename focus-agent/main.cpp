#include <cstdio>

// The background focus agent. Its protocol service is added with the focus subsystem.
int main(int, char**) {
    std::fputs("KelvoryFocusAgent: the agent service is not built yet.\n", stderr);
    return 1;
}
