// Placeholder until the command line is written.
int korvane_main(int, char **) { return 0; }
