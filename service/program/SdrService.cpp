// Program entry of the time service; the console and service modes live in service/.
int main() { return 0; }
