#include "standins/transfer-utility/Utility.h"

int main(int argc, char** argv) {
    return cx::standin::utilityMain(argc, argv);
}
