// Sharing a project or a chat with members of the team.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { displayError } from './rest';
import { addableMembers, memberLabel, memberOption, syncedCount, type GrantPermission, type ShareModel } from './share';
import { SH } from './texts';

export interface ShareFiles {
  selected: boolean;
  root: string | null;
  enabled: boolean;
  count: number | null;
  setEnabled(on: boolean): Promise<void>;
}

export function ShareDialog({ model, title, selfId, files, onClose }: {
  model: ShareModel; title: string; selfId: string; files: ShareFiles | null; onClose(): void;
}) {
  const st = useSyncExternalStore((l) => model.subscribe(l), model.getState, model.getState);
  const [pick, setPick] = useState('');
  const [perm, setPerm] = useState<GrantPermission>('view');
  const [switching, setSwitching] = useState(false);
  const [filesError, setFilesError] = useState<string | null>(null);
  const busy = st.busy || switching;
  const close = () => !busy && onClose();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && close();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });
  const heading = model.kind === 'project' ? SH.titleProject : SH.titleChat;
  const left = addableMembers(st.members, st.grants, selfId);
  const chosen = left.some((m) => m.userId === pick) ? pick : '';
  const add = () => {
    if (!chosen) return;
    void model.add(chosen, perm).then(() => setPick(''));
  };
  const toggle = (on: boolean) => {
    if (!files) return;
    setFilesError(null);
    if (!files.selected) return setFilesError(SH.selectFirst);
    if (!files.root) return setFilesError(SH.bindFirst);
    setSwitching(true);
    files.setEnabled(on).catch((err) => setFilesError(displayError(err))).finally(() => setSwitching(false));
  };

  return (
    <div className="tarnel-overlay tarnel-backdrop" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div role="dialog" aria-modal="true" aria-labelledby="tarnel-share-title" className="tarnel-dialog tarnel-share">
        <h2 id="tarnel-share-title">{heading}: {title}</h2>
        <p className="tarnel-muted">{model.kind === 'project' ? SH.noteProject : SH.noteChat}</p>
        {st.error && <div role="alert" className="tarnel-alert">{st.error}</div>}

        <section aria-label={SH.withAccess}>
          <div className="tarnel-section-head">
            <h3>{SH.withAccess}</h3><span className="tarnel-badge">{st.grants.length}</span>
          </div>
          <p className="tarnel-muted">{SH.onlyMembers}</p>
          {!st.loading && st.grants.length === 0 && <p className="tarnel-muted">{SH.nobody}</p>}
          <ul className="tarnel-grants">
            {st.grants.map((g) => {
              const m = st.members.find((x) => x.userId === g.principalUserId);
              const label = m ? memberLabel(m) : SH.memberGone;
              return (
                <li key={g.id} className="tarnel-grant">
                  <span className="tarnel-avatar">{(m && memberLabel(m)[0]?.toUpperCase()) || '?'}</span>
                  <span><strong>{label}</strong>{!m && <small className="tarnel-muted">{SH.memberGoneHint}</small>}</span>
                  <select aria-label={`${SH.access}: ${label}`} value={g.permission} disabled={busy || !st.canManage}
                    onChange={(e) => void model.setPermission(g, e.target.value as GrantPermission)}>
                    <option value="view">{SH.view}</option>
                    <option value="edit">{SH.edit}</option>
                  </select>
                  <button type="button" className="tarnel-btn" disabled={busy || !st.canManage} onClick={() => void model.remove(g)}>{SH.remove}</button>
                </li>
              );
            })}
          </ul>
        </section>

        {!st.loading && (!st.canManage ? <p className="tarnel-notice">{SH.cannotManage}</p>
          : left.length === 0 ? <p className="tarnel-muted">{SH.noneLeft}</p> : (
            <div className="tarnel-share-add">
              <label>{SH.member}
                <select value={chosen} onChange={(e) => setPick(e.target.value)} disabled={busy}>
                  <option value="">{SH.pickMember}</option>
                  {left.map((m) => <option key={m.userId} value={m.userId}>{memberOption(m)}</option>)}
                </select>
              </label>
              <label>{SH.access}
                <select value={perm} onChange={(e) => setPerm(e.target.value as GrantPermission)} disabled={busy}>
                  <option value="view">{SH.view}</option>
                  <option value="edit">{SH.edit}</option>
                </select>
              </label>
              <button type="button" className="tarnel-btn tarnel-primary" disabled={busy || !chosen} onClick={add}>{SH.add}</button>
            </div>
          ))}

        {model.kind === 'project' && files && (
          <section aria-label={SH.files} className="tarnel-share-files">
            <h3>{SH.files}</h3>
            <p className="tarnel-muted">{SH.filesHint}</p>
            <label className="tarnel-switch">
              <input type="checkbox" role="switch" checked={files.selected && !!files.root && files.enabled} disabled={busy}
                onChange={(e) => toggle(e.target.checked)} />
              <span>{SH.syncSwitch}<small className="tarnel-muted">{SH.syncHint}</small></span>
            </label>
            {filesError && <div role="alert" className="tarnel-alert">{filesError}</div>}
            <dl>
              <dt>{SH.folder}</dt>
              <dd className="tarnel-path">{files.root ?? SH.noFolder}</dd>
              <dd>{syncedCount(files.root ? files.count : null)}</dd>
            </dl>
            <p className="tarnel-muted">{SH.notShared}</p>
          </section>
        )}

        <footer className="tarnel-dialog-actions">
          <span className="tarnel-muted">{busy ? SH.saving : SH.managed}</span>
          <button type="button" className="tarnel-btn" disabled={busy} onClick={close}>{SH.close}</button>
        </footer>
      </div>
    </div>
  );
}
