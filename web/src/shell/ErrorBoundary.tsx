import { Component, type ReactNode } from 'react';

interface Props {
  label: string;
  silent?: boolean;
  resetKey?: unknown;
  children: ReactNode;
}
export class ErrorBoundary extends Component<Props, { error: Error | null }> {
  state = { error: null as Error | null };
  static getDerivedStateFromError(error: Error) {
    return { error };
  }
  componentDidCatch(error: Error) {
    console.error(`[ui] ${this.props.label} failed`, error);
  }
  componentDidUpdate(prev: Props) {
    if (prev.resetKey !== this.props.resetKey && this.state.error) this.setState({ error: null });
  }
  render() {
    if (!this.state.error) return this.props.children;
    if (this.props.silent) return null;
    return (
      <div className="error-boundary" role="alert">
        <strong>{this.props.label} stopped working.</strong>
        <span>{this.state.error.message}</span>
        <button type="button" className="btn" onClick={() => this.setState({ error: null })}>Try again</button>
      </div>
    );
  }
}
