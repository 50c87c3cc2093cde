#include "app/app_main.hpp"

int main() { fennimo::app::app_main(); }
