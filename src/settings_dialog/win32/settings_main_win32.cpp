// varnock-settings.exe: stand-in until the Win32 settings window exists.
int main() { return 1; }
