// Never built: only its generated link line is read by check_layering.py.
int main() { return 0; }
