// The agent workspace loads on first use: the shell's lazy import of its
// controller is the only way in, so none of it reaches the first paint.
export {};
