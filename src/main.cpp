#include "lib.h"

int main() { kalvora::run(); }
