import { Component, type ReactNode } from 'react';

interface Props {
  label?: string;
  fallback?: (error: Error, reset: () => void) => ReactNode;
  onError?: (error: Error) => void;
  resetKeys?: unknown[];
  // Older callers: one reset key, and a silent variant.
  resetKey?: unknown;
  silent?: boolean;
  children: ReactNode;
}

const changed = (a: unknown[] = [], b: unknown[] = []) => a.length !== b.length || a.some((v, i) => !Object.is(v, b[i]));

// Keeps a failing view from taking the page down.
export class ErrorBoundary extends Component<Props, { error: Error | null }> {
  state = { error: null as Error | null };
  static getDerivedStateFromError(error: Error) {
    return { error };
  }
  componentDidCatch(error: Error) {
    if (this.props.silent) reportSilent(this.props.label ?? '', error);
    else console.error(`[ErrorBoundary${this.props.label ? ' ' + this.props.label : ''}]`, error);
    this.props.onError?.(error);
  }
  componentDidUpdate(prev: Props) {
    if (!this.state.error) return;
    if (changed(prev.resetKeys, this.props.resetKeys) || !Object.is(prev.resetKey, this.props.resetKey)) this.reset();
  }
  reset = () => this.setState({ error: null });
  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    if (this.props.silent) return null;
    if (this.props.fallback) return this.props.fallback(error, this.reset);
    return (
      <div className="error-boundary" role="alert">
        <strong>{this.props.label || 'Something'} hit an error</strong>
        <span>{error.message}</span>
        <button type="button" className="btn" onClick={this.reset}>Try again</button>
      </div>
    );
  }
}

function reportSilent(label: string, error: Error) {
  try {
    const line = `[SilentBoundary ${label}] ${error.name}: ${error.message}\n${error.stack ?? ''}`.slice(0, 4000);
    console.error(line);
  } catch {
    /* a failed report is dropped */
  }
}
