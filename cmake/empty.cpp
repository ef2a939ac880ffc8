// Deliverables are built from whole static libraries; this unit is empty.
