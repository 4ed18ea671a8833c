/* Keeps Wine's desktop up for the whole Windows leg (scripts/test-windows.sh), started once with
 * its output in a log of the leg's own. Wine starts the desktop process (explorer.exe /desktop)
 * for the first program that asks for the desktop window, with that program's output, and ends it
 * a second after its last program has gone. Each test would then start it anew, and the desktop
 * process would hold that test's output pipe open after the test ended, so that ctest waited out
 * its time-out. This program asks for the desktop window first and stays until its input closes. */
#include <windows.h>

int main(void) {
    char buffer[64];
    DWORD got = 0;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (GetDesktopWindow() == NULL) return 1;
    while (ReadFile(input, buffer, sizeof buffer, &got, NULL) && got > 0) {
    }
    return 0;
}
