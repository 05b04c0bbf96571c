// The program of a layer check (src/CMakeLists.txt): it only has to link.
int main() { return 0; }
