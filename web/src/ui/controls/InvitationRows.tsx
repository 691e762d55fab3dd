// Pending invitations with Accept and Decline, as menu rows or list rows.
import { useEffect, useState } from 'react';
import { errorText } from '../../ipc';
import { markInvitesSeen, readSeenInvites } from '../../store';
import { AsyncButton } from './AsyncButton';
import './controls.css';

export interface PendingInvitation {
  id: string;
  organizationName?: string | null;
  inviterName?: string | null;
  role?: string | null;
}

export interface InvitationRowsProps {
  invitations: readonly PendingInvitation[];
  variant: 'menu' | 'list';
  onAccept: (inv: PendingInvitation) => Promise<unknown>;
  onDecline: (inv: PendingInvitation) => Promise<unknown>;
  onDeclined?: () => void | Promise<unknown>;
}

const capitalise = (s: string) => (s ? s[0].toUpperCase() + s.slice(1) : s);
export const invitationName = (inv: PendingInvitation) => inv.organizationName?.trim() || 'A vault';
export function invitationHint(inv: PendingInvitation): string {
  const from = `from ${inv.inviterName?.trim() || 'someone'}`;
  return inv.role && inv.role !== 'member' ? `${from} · ${capitalise(inv.role)}` : from;
}

// Which rows are new is decided once, when the list first shows; the shown ids are then remembered.
function useNewOnce(ids: string[]): Set<string> {
  const [fresh] = useState(() => {
    const seen = new Set(readSeenInvites());
    return new Set(ids.filter((id) => !seen.has(id)));
  });
  const key = ids.join('\n');
  useEffect(() => {
    const shown = key ? key.split('\n') : [];
    const seen = new Set(readSeenInvites());
    if (shown.some((id) => !seen.has(id))) markInvitesSeen(shown);
  }, [key]);
  return fresh;
}

export function InvitationRows({ invitations, variant, onAccept, onDecline, onDeclined }: InvitationRowsProps) {
  const fresh = useNewOnce(invitations.map((i) => i.id));
  const [errors, setErrors] = useState<Record<string, string>>({});
  const setError = (id: string, msg: string | null) =>
    setErrors((e) => {
      const next = { ...e };
      if (msg) next[id] = msg;
      else delete next[id];
      return next;
    });
  const accept = async (inv: PendingInvitation) => {
    setError(inv.id, null);
    try {
      await onAccept(inv);
    } catch (err) {
      setError(inv.id, errorText(err));
      throw err;
    }
  };
  // Declining refreshes the organisations whatever the server said.
  const decline = async (inv: PendingInvitation) => {
    setError(inv.id, null);
    try {
      await onDecline(inv);
    } catch (err) {
      setError(inv.id, errorText(err));
      throw err;
    } finally {
      await onDeclined?.();
    }
  };

  return (
    <>
      {invitations.map((inv) => {
        const name = invitationName(inv);
        const isNew = fresh.has(inv.id) ? ' is-new' : '';
        const buttons = (
          <span className="invite-actions">
            <AsyncButton primary onClick={() => accept(inv)}>Accept</AsyncButton>
            <AsyncButton onClick={() => decline(inv)}>Decline</AsyncButton>
          </span>
        );
        const error = errors[inv.id] && <span className="invite-error" role="alert">{errors[inv.id]}</span>;
        if (variant === 'menu') {
          const hint = invitationHint(inv);
          return (
            <div key={inv.id} className={`menu-item invite-menu-row${isNew}`} title={`Invitation to ${name}, ${hint}`}>
              <span className="invite-text">
                <span className="invite-name">{name}</span>
                <span className="invite-hint">{hint}</span>
                {error}
              </span>
              {buttons}
            </div>
          );
        }
        return (
          <div key={inv.id} className={`invite-row${isNew}`}>
            <span className="invite-text">
              <span className="invite-name">{name}</span>
              <span className="invite-hint">
                {`Invited by ${inv.inviterName?.trim() || 'someone'} · `}
                {capitalise(inv.role || 'member')}
              </span>
              {error}
            </span>
            {buttons}
          </div>
        );
      })}
    </>
  );
}
