// Shared pieces of the lazily loaded viewers.
import { Component, type ReactNode } from 'react';
import { FileCard } from './FileCard';
import type { Gate } from './limits';

export interface ViewerProps {
  path: string;
  abs: string;
}

export class ViewerBoundary extends Component<{ path: string; children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown) {
    console.error('[preview] viewer failed', error);
  }
  render() {
    return this.state.failed ? <FileCard path={this.props.path} reason="Couldn't open this file." /> : this.props.children;
  }
}

export const Loading = () => <div className="file-preview-loading" aria-busy="true">Loading…</div>;

// Asks before a large office file is read; refuses one over its limit.
export function GateCard({ path, gate, action, onConfirm }: { path: string; gate: Gate; action: string; onConfirm(): void }) {
  if (gate.kind === 'ok') return null;
  if (gate.kind === 'refuse') return <FileCard path={path} reason={gate.message} />;
  const confirm = <button type="button" className="btn btn--primary" onClick={onConfirm}>{action}</button>;
  return <FileCard path={path} reason={gate.message} action={confirm} />;
}
