// A header of the floor that keeps its state to itself.
#pragma once
void dial();
