// Ends one expansion of the operation tables; included once per expansion.
#undef ZQ_OPERATION_SPECIAL
#undef ZQ_OPERATION
