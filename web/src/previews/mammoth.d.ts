declare module 'mammoth/mammoth.browser.js' {
  interface Message { type: string; message: string }
  interface Result { value: string; messages: Message[] }
  const mammoth: { convertToHtml(input: { arrayBuffer: ArrayBuffer }, options?: Record<string, unknown>): Promise<Result> };
  export default mammoth;
}
