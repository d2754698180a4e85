// Entry point of the daemon.
int korvane_main(int argc, char **argv);
int main(int argc, char **argv) { return korvane_main(argc, argv); }
