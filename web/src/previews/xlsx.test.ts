import { describe, expect, it } from 'vitest';
import { strToU8, zipSync } from 'fflate';
import { cellText, isDateFormatCode, readWorkbook } from './xlsx';

const NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"';
function workbook(sheets: Record<string, string>, extra: Record<string, string> = {}) {
  const names = Object.keys(sheets);
  const files: Record<string, Uint8Array> = {
    'xl/workbook.xml': strToU8(`<workbook ${NS}><sheets>${names.map((n, i) => `<sheet name="${n}" sheetId="${i + 1}" r:id="rId${i + 1}"/>`).join('')}</sheets></workbook>`),
    'xl/_rels/workbook.xml.rels': strToU8(`<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${names.map((_, i) => `<Relationship Id="rId${i + 1}" Target="worksheets/s${i + 1}.xml" Type="x"/>`).join('')}</Relationships>`),
  };
  names.forEach((n, i) => (files[`xl/worksheets/s${i + 1}.xml`] = strToU8(`<worksheet ${NS}><sheetData>${sheets[n]}</sheetData></worksheet>`)));
  for (const [k, v] of Object.entries(extra)) files[k] = strToU8(v);
  return zipSync(files);
}

describe('workbook reader', () => {
  it('reads shared, inline and typed cells with dates from styles', () => {
    const bytes = workbook({
      Data: '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="C1" t="inlineStr"><is><t>in</t><t>line</t></is></c></row>' +
        '<row r="3"><c r="A3" s="1"><v>45000</v></c><c r="B3"><v>2.5</v></c><c r="C3" t="b"><v>1</v></c><c r="D3" s="2"><v>1</v></c></row>',
      Second: '<row r="1"><c r="A1" t="str"><v>x</v></c></row>',
    }, {
      'xl/sharedStrings.xml': `<sst ${NS}><si><r><t>Na</t></r><r><t>me</t></r><rPh><t>ignored</t></rPh></si></sst>`,
      'xl/styles.xml': `<styleSheet ${NS}><numFmts><numFmt numFmtId="164" formatCode="0.00&quot;d&quot;"/></numFmts><cellXfs><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/></cellXfs></styleSheet>`,
    });
    const [data, second] = readWorkbook(bytes);
    expect(data.name).toBe('Data');
    expect([data.totalRows, data.totalCols]).toEqual([3, 4]);
    expect(data.rows[0]).toEqual(['Name', null, 'inline']);
    expect(data.rows[1]).toEqual([]);
    const date = data.rows[2][0] as { date: Date };
    expect(date.date.toISOString()).toBe('2023-03-15T00:00:00.000Z');
    expect(data.rows[2].slice(1).map(cellText)).toEqual(['2.5', 'TRUE', '1']);
    expect(second.rows).toEqual([['x']]);
  });
  it('keeps 2000 rows and 200 columns but counts all', () => {
    const bytes = workbook({ S: '<row r="2500"><c r="ZZ2500"><v>1</v></c></row><row r="1"><c r="A1"><v>7</v></c></row>' });
    const [s] = readWorkbook(bytes);
    expect([s.totalRows, s.totalCols, s.rows.length]).toEqual([2500, 702, 1]);
  });
  it.each([
    ['yyyy-mm-dd', true], ['[h]:mm:ss', true], ['0.00', false], ['"days"0', false], ['[Red]0.0', false], ['General', false], ['d/m', true],
  ])('format %s is a date: %s', (code, yes) => expect(isDateFormatCode(code)).toBe(yes));
  it('refuses what is not a workbook', () => {
    expect(() => readWorkbook(zipSync({ 'a.txt': strToU8('x') }))).toThrow();
    expect(() => readWorkbook(new Uint8Array([1, 2, 3]))).toThrow();
  });
});
