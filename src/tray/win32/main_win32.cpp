// varnock.exe: stand-in until the Win32 tray exists.
int main() { return 1; }
