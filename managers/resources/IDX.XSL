<?xml version="1.0" encoding="UTF-8"?>
<!-- Renders an image index: one row per document with the image lengths of each side,
     then a slide show that steps through the front 1 images of the group. -->
<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:x="http://schemas.quindle.example/image-index/1.0"
    exclude-result-prefixes="x">
  <xsl:output method="html" encoding="UTF-8" indent="yes"/>
  <xsl:param name="slideside" select="'f1'"/>

  <xsl:template match="/">
    <html>
      <head>
        <title>Image index</title>
        <style>
          table { border-collapse: collapse; }
          th, td { border: 1px solid #999; padding: 2px 6px; text-align: right; }
          .slide { display: none; border: 1px solid #999; padding: 8px; margin: 4px 0; }
          .slide:target { display: block; }
        </style>
      </head>
      <body>
        <h1>Image index</h1>
        <p>Started <xsl:value-of select="x:idx/x:items[1]/@timestamp"/>,
           <xsl:value-of select="count(x:idx/x:items/x:item)"/> documents.</p>
        <table>
          <thead>
            <tr><th>item</th><th>DIN</th><th>doctype</th><th>skew</th>
                <th>f1</th><th>r1</th><th>f2</th><th>r2</th><th>fs1</th></tr>
          </thead>
          <tbody>
            <xsl:apply-templates select="x:idx/x:items/x:item" mode="row"/>
          </tbody>
        </table>
        <h2>Slide show (<xsl:value-of select="$slideside"/>)</h2>
        <xsl:apply-templates select="x:idx/x:items/x:item[x:image/@side = $slideside]" mode="slide"/>
      </body>
    </html>
  </xsl:template>

  <xsl:template match="x:item" mode="row">
    <tr class="item">
      <td><xsl:value-of select="x:itemnum/@num"/></td>
      <td><xsl:value-of select="@din"/></td>
      <td><xsl:value-of select="@doctype"/></td>
      <td><xsl:value-of select="@skew"/></td>
      <td><xsl:value-of select="x:image[@side = 'f1']/@size"/></td>
      <td><xsl:value-of select="x:image[@side = 'r1']/@size"/></td>
      <td><xsl:value-of select="x:image[@side = 'f2']/@size"/></td>
      <td><xsl:value-of select="x:image[@side = 'r2']/@size"/></td>
      <td><xsl:value-of select="x:image[@side = 'fs1']/@size"/></td>
    </tr>
  </xsl:template>

  <xsl:template match="x:item" mode="slide">
    <xsl:variable name="n" select="position()"/>
    <xsl:variable name="last" select="last()"/>
    <xsl:variable name="image" select="x:image[@side = $slideside]"/>
    <div class="slide" id="slide{$n}">
      <p>Document <xsl:value-of select="$n"/> of <xsl:value-of select="$last"/>: DIN <xsl:value-of select="@din"/></p>
      <p><xsl:value-of select="$image/@w"/> x <xsl:value-of select="$image/@h"/> pixels,
         <xsl:value-of select="$image/@size"/> bytes at offset <xsl:value-of select="$image/@offs"/>
         <xsl:if test="$image/@xlink:href" xmlns:xlink="http://www.w3.org/1999/xlink">
           in <xsl:value-of select="$image/@xlink:href"/></xsl:if></p>
      <p>
        <xsl:if test="$n &gt; 1"><a href="#slide{$n - 1}">previous</a><xsl:text> </xsl:text></xsl:if>
        <xsl:if test="$n &lt; $last"><a href="#slide{$n + 1}">next</a></xsl:if>
      </p>
    </div>
  </xsl:template>
</xsl:stylesheet>
