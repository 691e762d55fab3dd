// Where the shell drops text into the open note; set while an editor is open.
export interface InsertTarget {
  /** False while the note is read-only. */
  editable(): boolean;
  /** Inserts at the end of the main selection; false when refused. */
  insert(text: string): boolean;
}

let current: InsertTarget | null = null;

export const insertTarget = () => current;

/** Installs `t`; the returned function removes it unless another took its place. */
export function setInsertTarget(t: InsertTarget): () => void {
  current = t;
  return () => {
    if (current === t) current = null;
  };
}
