// Only here to carry the precompiled header every test program reuses.
int main() { return 0; }
