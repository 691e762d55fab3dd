// From this many items a pass works in bulk: batches, slower progress
// updates, sparser checkpoint writes.
export const BULK_THRESHOLD = 25;
