// Ends one expansion of the operation tables; included once per expansion.
#undef ZQ_OPERATION_BY_HAND
#undef ZQ_OPERATION
